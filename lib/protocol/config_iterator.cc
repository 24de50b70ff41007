/*
 * Each step is a fresh search of the set, which AtEnd and GetNext share through Next, so both
 * answer for the set as it stands.
 */
#include "protocol/config_iterator.h"

namespace nim::protocol {

CSetIterator::CSetIterator(CStringSet& set) : set_(&set) {}

CSetIterator::CSetIterator(const CSetIterator& other) : set_(other.set_) {}

CSetIterator& CSetIterator::operator=(const CSetIterator& other) {
  if (this != &other && set_ != other.set_) *set_ = *other.set_;
  Reset();
  return *this;
}

void CSetIterator::Reset() {
  started_ = false;
  last_.clear();
}

CStringSet::const_iterator CSetIterator::Next() const {
  // The flag is needed because an empty string may be a member, and upper_bound of an empty last_
  // would skip it.
  return started_ ? set_->upper_bound(last_) : set_->cbegin();
}

bool CSetIterator::AtEnd() const { return Next() == set_->cend(); }

std::string CSetIterator::GetNext() {
  const auto it = Next();
  if (it == set_->cend()) return std::string();
  last_ = *it;
  started_ = true;
  return last_;
}

}  // namespace nim::protocol
