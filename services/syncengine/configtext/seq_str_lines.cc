/*
 * Copies a CORBA string sequence into a list, null strings as empty lines.
 */
#include "configtext/seq_str_lines.h"

namespace nim {

CSeqStrLines::CSeqStrLines(const Nim::SeqStr& seq) {
  for (CORBA::ULong i = 0; i < seq.length(); ++i) {
    const char* s = seq[i];
    lines_.emplace_back(s ? s : "");
  }
}

}  // namespace nim
