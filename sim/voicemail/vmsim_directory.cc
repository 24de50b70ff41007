// The stand-in's subscriber directory and distribution lists: the
// procedures that add, find, list and remove subscribers and lists.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "messaging/des.h"
#include "messaging/protocol/records.h"
#include "vmsim.h"
#include "vmsim_fields.h"

namespace nim::vmsim {

namespace {

// Answers directory and distribution list requests from two unsorted vectors, subscribers_ and
// lists_. ServeDirectory first reads the access key out of the raw request, checks it against
// sessions_, and only then casts the request to the record its procedure number calls for.
// Searches walk the vectors from front to back, and the answers are cut to fixed page sizes, with
// an overflow flag where the record has one. Adding or deleting a subscriber also reports the
// change through NoteSubscriberChange. Generation 4 selects the newest record layouts, where a
// procedure has more than one.
constexpr int kNoLogin = 30;
constexpr int kBadNumber = 8;
constexpr int kDuplicateExtension = 13;
constexpr int kExists = 16;
constexpr int kMaxList = 22;
constexpr int kNotExist = 23;
constexpr size_t kPageSize = 250;
constexpr size_t kMatchesSize = 16;
constexpr size_t kListIdsSize = 25;
constexpr size_t kListMembers = 250;

std::string Lower(std::string text) {
  // The cast to unsigned char matters because std::tolower is undefined for negative values, which
  // a plain char above 127 can be.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool StartsWith(const std::string& text, const std::string& start) {
  // An empty start matches nothing, so a search for a blank name finds no one instead of everyone.
  return !start.empty() && text.compare(0, start.size(), start) == 0;
}

// Fills an entry in the newest layout, where each known type puts its number or address into the
// same address field. The entry is cleared first, so fields that a type does not use read as zero
// or empty.
void EntryNewest(const Subscriber& s, API_SUBSCRIBER_ENTRY* e) {
  std::memset(e, 0, sizeof *e);
  e->sub_type = static_cast<char>(s.sub_type);
  e->subscriber_id = s.sid;
  e->voice_name = s.voice_name;
  switch (s.sub_type) {
    case 1:
      Put(e->subscriber.name, s.name);
      Put(e->subscriber.address, s.extension);
      Put(e->msg_extension, s.msg_extension);
      break;
    case 2: Put(e->subscriber.address, s.number); break;
    case 3:
    case 4:
      // Types 3 and 4 differ only in the name, which type 4 leaves empty.
      if (s.sub_type == 3) Put(e->subscriber.name, s.name);
      // Extension 4001 on machine sales becomes 4001@sales, and the machine is also given on its
      // own.
      Put(e->subscriber.address, s.extension + "@" + s.machine);
      Put(e->subscriber.machine_route, s.machine);
      break;
    case 5:
    case 6:
      Put(e->subscriber.address, s.mailbox + "@" + s.machine_number);
      // Type 6 leaves the route empty; its machine is known only by the number in the address.
      if (s.sub_type == 5) Put(e->subscriber.machine_route, s.machine);
      break;
    default: break;
  }
}

// Fills an entry in the older layout, where each type has a member of its own. Only the member
// that belongs to sub_type is written, so a reader has to look at sub_type first.
void EntryOlder(const Subscriber& s, API_SUBSCRIBER_ENTRY_1* e) {
  std::memset(e, 0, sizeof *e);
  e->sub_type = static_cast<char>(s.sub_type);
  e->subscriber_id = s.sid;
  switch (s.sub_type) {
    case 1:
      Put(e->local_sub.number, s.extension);
      Put(e->local_sub.msg_extension, s.msg_extension);
      Put(e->local_sub.username, s.name);
      e->local_sub.voice_name = s.voice_name;
      break;
    case 2: Put(e->number, s.number); break;
    case 3:
      Put(e->remote_admin.machine, s.machine);
      Put(e->remote_admin.ext, s.extension);
      Put(e->remote_admin.username, s.name);
      e->remote_admin.voice_name = s.voice_name;
      break;
    case 4:
      Put(e->remote_known.machine, s.machine);
      Put(e->remote_known.ext, s.extension);
      break;
    case 5:
      Put(e->amis_two_step_known.machine, s.machine);
      Put(e->amis_two_step_known.machine_number, s.machine_number);
      Put(e->amis_two_step_known.mailbox, s.mailbox);
      break;
    case 6:
      Put(e->amis_unknown.machine_number, s.machine_number);
      Put(e->amis_unknown.mailbox, s.mailbox);
      break;
    default: break;
  }
}

#define NIM_ENTRY(n) &API_SUBSCRIBER_BLOCK_1::sub_entry##n
// The older block has 25 separately named entries instead of an array. These member pointers let a
// loop reach them by index, with index 0 standing for sub_entry01, so the order here is the order
// on the wire.
API_SUBSCRIBER_ENTRY_1 API_SUBSCRIBER_BLOCK_1::* const kOlderEntries[25] = {
    NIM_ENTRY(01), NIM_ENTRY(02), NIM_ENTRY(03), NIM_ENTRY(04), NIM_ENTRY(05), NIM_ENTRY(06), NIM_ENTRY(07),
    NIM_ENTRY(08), NIM_ENTRY(09), NIM_ENTRY(10), NIM_ENTRY(11), NIM_ENTRY(12), NIM_ENTRY(13), NIM_ENTRY(14),
    NIM_ENTRY(15), NIM_ENTRY(16), NIM_ENTRY(17), NIM_ENTRY(18), NIM_ENTRY(19), NIM_ENTRY(20), NIM_ENTRY(21),
    NIM_ENTRY(22), NIM_ENTRY(23), NIM_ENTRY(24), NIM_ENTRY(25)};
#undef NIM_ENTRY

// Gives the place of the list id at index i, counted from 0, since the record names its 25 places
// one by one. The index is not checked, so callers must keep it below kListIdsSize. Returning a
// pointer to the whole char array keeps the field's size of 7 in the type.
char (*ListIdPlace(API_LIST_RECD_4& r, size_t i))[7] {
  char(*places[kListIdsSize])[7] = {
      &r.list_id01, &r.list_id02, &r.list_id03, &r.list_id04, &r.list_id05, &r.list_id06, &r.list_id07,
      &r.list_id08, &r.list_id09, &r.list_id10, &r.list_id11, &r.list_id12, &r.list_id13, &r.list_id14,
      &r.list_id15, &r.list_id16, &r.list_id17, &r.list_id18, &r.list_id19, &r.list_id20, &r.list_id21,
      &r.list_id22, &r.list_id23, &r.list_id24, &r.list_id25};
  return places[i];
}

// Copies up to 16 ids and flags the rest: 20 matches are reported as 16 with overflow 1, while
// exactly 16 leave overflow at 0. The ids keep the order in which they were found.
void FillMatches(const std::vector<int32_t>& found, API_SUBSCRIBER_MATCHES* m) {
  m->nbr_subscribers_matched = static_cast<int>(std::min(found.size(), kMatchesSize));
  m->overflow = found.size() > kMatchesSize ? 1 : 0;
  for (size_t i = 0; i < found.size() && i < kMatchesSize; ++i) m->subscriber_id[i] = found[i];
}

}  // namespace

bool VoicemailServer::KeyAccepted(int32_t key, bool zero_allowed) const {
  // Key 0 means no login and is decided by the caller's flag alone. Any other key must be in
  // sessions_, even where 0 would do.
  if (key == 0) return zero_allowed;
  return sessions_.count(key) != 0;
}

// Returns null when no subscriber has the id. The pointer leads into subscribers_, so it must not
// be used after an add or delete, which can move the elements.
Subscriber* VoicemailServer::FindSubscriber(int32_t sid) {
  for (Subscriber& s : subscribers_) {
    if (s.sid == sid) return &s;
  }
  return nullptr;
}

// Owner and id must both match, so two owners can each have a list with the same id. The pointer
// leads into lists_ and holds only until that vector changes.
DistributionList* VoicemailServer::FindList(int32_t owner, const std::string& id) {
  for (DistributionList& l : lists_) {
    if (l.owner == owner && l.id == id) return &l;
  }
  return nullptr;
}

bool VoicemailServer::ServeDirectory(uint32_t procedure, int generation, void* request, void* response) {
  // The plain answers share their shape: err_no, then the result.
  struct Plain {
    int32_t err_no;
    int32_t result;
  };
  // Writes both words, so it suits only answers whose second word is a result. Cases whose answer
  // carries data there set err_no alone.
  auto refuse = [response](int error) {
    auto* r = static_cast<Plain*>(response);
    r->err_no = error;
    r->result = -1;
  };
  // Every request of these procedures starts with its access key, except
  // add_subscriber and change_password, which carry it after des_key.
  int32_t key = 0;
  // The request is read as raw bytes because its record type is not chosen until the switch. This
  // comes before the test for known procedures, so even an unknown one must bring at least 4
  // readable bytes, and procedures 2 and 6 need 12.
  if (procedure == 2 || procedure == 6) std::memcpy(&key, static_cast<char*>(request) + 8, 4);
  else std::memcpy(&key, request, 4);
  // These procedures also accept key 0, that is, a client without a login. The list reads 23 and
  // 24 are not among them.
  const bool lookup = procedure == 29 || procedure == 30 || procedure == 32 || procedure == 33 || procedure == 34 ||
                      procedure == 61 || procedure == 94;
  // Has to name every procedure the switch handles: a case added there but not here would never be
  // reached.
  const bool known = procedure == 1 || procedure == 2 || procedure == 3 || procedure == 6 || procedure == 12 ||
                     procedure == 16 || procedure == 18 || procedure == 23 || procedure == 24 || lookup;
  if (!known) return false;
  if (!KeyAccepted(key, lookup)) {
    // The answers of the lookups by name carry no result word; err_no is first in all.
    static_cast<Plain*>(response)->err_no = kNoLogin;
    // Of the lookups only 33 has a result word, so it gets -1 here like the procedures that change
    // something. Writing -1 into the others would put it into their returned data.
    if (procedure != 29 && procedure != 30 && procedure != 32 && procedure != 34 && procedure != 61 &&
        procedure != 23 && procedure != 24 && procedure != 94) {
      static_cast<Plain*>(response)->result = -1;
    }
    return true;
  }

  switch (procedure) {
    case 2: {  // add_subscriber
      auto* q = static_cast<add_subscriber_RQST*>(request);
      uint8_t password[16];
      // Decryption works in place, so it is done on a local copy and the request keeps its
      // encrypted bytes.
      std::memcpy(password, q->passwd, sizeof password);
      fennor::des_decrypt_field(password, sizeof password, reinterpret_cast<const uint8_t*>(q->des_key));
      Subscriber s;
      s.extension = Text(q->extension);
      for (const Subscriber& other : subscribers_) {
        // Only subscribers of type 1 are compared, so a remote subscriber with the same extension
        // does not block the new one.
        if (other.sub_type == 1 && other.extension == s.extension) {
          refuse(kDuplicateExtension);
          return true;
        }
      }
      s.msg_extension = Text(q->msg_extension);
      s.name = Text(q->username);
      // A password of the full 16 characters has no terminating zero, so the length is bounded by
      // the buffer.
      s.password = std::string(reinterpret_cast<char*>(password), strnlen(reinterpret_cast<char*>(password), 16));
      s.community = static_cast<unsigned char>(q->community);
      s.cos = q->class_svc;
      s.sid = next_sid_++;
      subscribers_.push_back(s);
      static_cast<add_subscriber_RESP*>(response)->return_sid = s.sid;
      NoteSubscriberChange(key, s, 1);
      return true;
    }
    case 1: {  // add_remote_subscriber
      Subscriber s;
      // The older request has no address or machine, so both stay empty for its clients.
      if (generation == 4) {
        auto* q = static_cast<add_remote_subscriber_4_RQST*>(request);
        s.number = Text(q->number);
        s.name = Text(q->username);
        s.address = Text(q->address);
        s.machine = Text(q->machine_route);
      } else {
        auto* q = static_cast<add_remote_subscriber_RQST*>(request);
        s.number = Text(q->number);
        s.name = Text(q->username);
      }
      // The number decides the type. With one, the subscriber is of type 2. Without one it is of
      // type 3, and its extension is the part of the address before the @, so 4001@sales gives
      // 4001. An address with no @ is taken whole.
      if (s.number.empty()) {
        s.sub_type = 3;
        s.extension = s.address.substr(0, s.address.find('@'));
      } else {
        s.sub_type = 2;
      }
      s.sid = next_sid_++;
      subscribers_.push_back(s);
      static_cast<add_remote_subscriber_RESP*>(response)->return_sid = s.sid;
      NoteSubscriberChange(key, s, 1);
      return true;
    }
    case 18: {  // delete_subscriber
      const int32_t sid = static_cast<delete_subscriber_RQST*>(request)->subscriber_id;
      const Subscriber* found = FindSubscriber(sid);
      if (found == nullptr) {
        refuse(kNotExist);
        return true;
      }
      // Copied because found points into the vector and is no longer valid after the erase, while
      // NoteSubscriberChange still needs the record.
      const Subscriber gone = *found;
      subscribers_.erase(std::remove_if(subscribers_.begin(), subscribers_.end(),
                                        [sid](const Subscriber& s) { return s.sid == sid; }),
                         subscribers_.end());
      // Its administration record goes with it: a read-back finds no one.
      subscriber_admin_.erase(sid);
      emails_.erase(sid);
      // The last argument is 2 for a removal, where both add procedures pass 1.
      NoteSubscriberChange(key, gone, 2);
      return true;
    }
    case 6:  // change_password: an administrator session has no mailbox of its own
      return true;
    case 12: {  // create_list
      auto* q = static_cast<create_list_RQST*>(request);
      // Only lists of owner 0 are compared, so an id that another owner uses is still free here.
      if (FindList(0, Text(q->list_id)) != nullptr) {
        refuse(kExists);
        return true;
      }
      DistributionList l;
      l.id = Text(q->list_id);
      l.privacy = q->privacy;
      l.annotation = Text(q->annotation);
      lists_.push_back(l);
      return true;
    }
    case 16: {  // delete_list
      const std::string id = Text(static_cast<delete_list_RQST*>(request)->list_id);
      const auto before = lists_.size();
      lists_.erase(std::remove_if(lists_.begin(), lists_.end(),
                                  [&id](const DistributionList& l) { return l.owner == 0 && l.id == id; }),
                   lists_.end());
      // The erase does not say whether it removed anything; an unchanged size means that no such
      // list existed.
      if (lists_.size() == before) refuse(kNotExist);
      return true;
    }
    case 3: {  // add_to_list
      std::string id;
      int type = 0;
      int32_t member = 0;
      std::string number;
      // The two layouts agree on types 1 to 3. Type 5, a full address, exists only in the newest.
      if (generation == 4) {
        auto* q = static_cast<add_to_list_4_RQST*>(request);
        id = Text(q->list_id);
        type = q->address_type;
        if (type == 1) member = q->address_format.sid;
        if (type == 2) member = q->address_format.list_element.sid;
        if (type == 3) number = Text(q->address_format.delivery_number);
        if (type == 5) number = Text(q->address_format.address.address);
      } else {
        auto* q = static_cast<add_to_list_RQST*>(request);
        id = Text(q->list_id);
        type = q->address_type;
        if (type == 1) member = q->address_format.sid;
        if (type == 2) member = q->address_format.list_element.sid;
        if (type == 3) number = Text(q->address_format.delivery_number);
      }
      DistributionList* list = FindList(0, id);
      if (list == nullptr) {
        refuse(kNotExist);
        return true;
      }
      // Types 3 and 5 bring a number or address that must be turned into a subscriber id, while
      // types 1 and 2 bring the id itself and skip this. If several subscribers match, the last
      // one wins. Without the test for an empty number, an empty request would match every
      // subscriber that has none.
      if (type == 3 || type == 5) {
        for (const Subscriber& s : subscribers_) {
          if ((s.sub_type == 1 && s.extension == number) || (!s.number.empty() && s.number == number)) member = s.sid;
        }
        // Still 0 after the search means that nobody matched.
        if (member == 0) {
          refuse(kBadNumber);
          return true;
        }
      }
      // A list holds at most 250 members, which is also as many as get_list puts into its answer.
      if (list->members.size() >= kListMembers) {
        refuse(kMaxList);
        return true;
      }
      list->members.push_back(member);
      return true;
    }
    case 23: {  // get_list
      auto* q = static_cast<get_list_RQST*>(request);
      auto* r = static_cast<get_list_RESP*>(response);
      // The requested subscriber id serves as the owner, so 0 reaches the lists that create_list
      // checks for duplicates.
      const DistributionList* list = FindList(q->subscriber_id, Text(q->list_id));
      if (list == nullptr) {
        r->err_no = kNotExist;
        return true;
      }
      Put(r->return_data.list_id, list->id);
      r->return_data.privacy = static_cast<char>(list->privacy);
      r->return_data.count = static_cast<int16_t>(std::min(list->members.size(), kListMembers));
      Put(r->return_data.annotation, list->annotation);
      for (size_t i = 0; i < list->members.size() && i < kListMembers; ++i) r->return_data.sid[i] = list->members[i];
      return true;
    }
    case 24: {  // get_list_ids
      auto* q = static_cast<get_list_ids_RQST*>(request);
      auto* r = static_cast<get_list_ids_RESP*>(response);
      const std::string start = Text(q->start_list);
      std::vector<std::string> ids;
      for (const DistributionList& l : lists_) {
        // The start is included in the answer, and an empty start takes in all lists of the owner.
        if (l.owner == q->subscriber_id && l.id >= start) ids.push_back(l.id);
      }
      // Sorting has to come before the cut to 25, so that the page holds the lowest ids. With 30
      // lists the first 25 are sent and overflow is 1; a client can go on by asking from the last
      // id it got, which is then sent again.
      std::sort(ids.begin(), ids.end());
      r->return_data.nbr_lists = static_cast<int>(std::min(ids.size(), kListIdsSize));
      r->return_data.overflow = ids.size() > kListIdsSize ? 1 : 0;
      for (size_t i = 0; i < ids.size() && i < kListIdsSize; ++i) Put(*ListIdPlace(r->return_data, i), ids[i]);
      return true;
    }
    case 33: {  // get_subscriber_id_by_number
      const std::string number = Text(static_cast<get_subscriber_id_by_number_RQST*>(request)->number);
      auto* r = static_cast<get_subscriber_id_by_number_RESP*>(response);
      r->return_sid = -1;  // no subscriber has it: error 0 and -1
      for (const Subscriber& s : subscribers_) {
        // The same match as in add_to_list, again with the last one winning, so both resolve a
        // number to the same subscriber.
        if ((s.sub_type == 1 && s.extension == number) || (!s.number.empty() && s.number == number)) {
          r->return_sid = s.sid;
        }
      }
      return true;
    }
    case 32:
    case 34:
    case 61: {  // the lookups that answer matches
      std::vector<int32_t> found;
      std::string wanted;
      if (procedure == 32) wanted = Lower(Text(static_cast<get_subscriber_id_by_name_RQST*>(request)->sub_name));
      if (procedure == 34) wanted = Text(static_cast<get_subscriber_id_by_ttname_RQST*>(request)->tt_name);
      if (procedure == 61) wanted = Text(static_cast<get_subscriber_id_by_address_RQST*>(request)->address.address);
      for (const Subscriber& s : subscribers_) {
        // Name search ignores case, since both sides are lowered, and matches from the start:
        // "smi" finds "Smith". The ttname search is also by prefix but compares exactly. The
        // address search needs the whole address or a local extension.
        const bool match = procedure == 32   ? StartsWith(Lower(s.name), wanted)
                           : procedure == 34 ? StartsWith(s.ttname, wanted)
                                             : (s.address == wanted || (s.sub_type == 1 && s.extension == wanted));
        if (match) found.push_back(s.sid);
      }
      // The three answers share their layout: err_no, then the matches.
      FillMatches(found, &static_cast<get_subscriber_id_by_name_RESP*>(response)->return_data);
      return true;
    }
    case 30: {  // get_subscriber_directory_entry
      const Subscriber* s = FindSubscriber(static_cast<get_subscriber_directory_entry_RQST*>(request)->subscriber_id);
      if (s == nullptr) {
        static_cast<Plain*>(response)->err_no = kNotExist;
        return true;
      }
      if (generation == 4) EntryNewest(*s, &static_cast<get_subscriber_directory_entry_4_RESP*>(response)->return_data);
      else EntryOlder(*s, &static_cast<get_subscriber_directory_entry_RESP*>(response)->return_data);
      return true;
    }
    case 29: {  // get_subscriber_directory_block
      auto* q = static_cast<get_subscriber_directory_block_RQST*>(request);
      // The limit of 25 matches the number of places in kOlderEntries, so count cannot run past
      // that table.
      const int wanted = std::clamp(q->nbr_in_list, 0, 25);
      int count = 0;
      for (int i = 0; i < wanted; ++i) {
        const Subscriber* s = FindSubscriber(q->subscriber_ids[i]);
        // Unknown ids are skipped without an error and leave no gap, because entries are placed by
        // count and not by i. If the second of three ids is unknown, the first and third fill
        // places 0 and 1, and the count is 2.
        if (s == nullptr) continue;
        if (generation == 4) {
          EntryNewest(*s, &static_cast<get_subscriber_directory_block_4_RESP*>(response)->return_data.sub_entry[count]);
        } else {
          EntryOlder(*s, &(static_cast<get_subscriber_directory_block_RESP*>(response)->return_data.*kOlderEntries[count]));
        }
        ++count;
      }
      if (generation == 4) static_cast<get_subscriber_directory_block_4_RESP*>(response)->return_data.nbr_subscribers = count;
      else static_cast<get_subscriber_directory_block_RESP*>(response)->return_data.nbr_subscribers = count;
      return true;
    }
    case 94: {  // get_local_subscriber_list, in extension order
      // The client passes the last extension it received, and the page starts after it. An empty
      // value starts at the beginning.
      std::string after = Text(static_cast<get_local_subscriber_list_RQST*>(request)->last_extension);
      // With this setting the client's position is ignored, so each request starts again at the
      // first mailbox.
      if (listing_repeats_) after.clear();
      std::vector<const Subscriber*> local;
      for (const Subscriber& s : subscribers_) {
        if (s.sub_type == 1 && (after.empty() || s.extension > after)) local.push_back(&s);
      }
      // Extensions compare as text, not as numbers, so 1000 comes before 101. The test against
      // after uses the same order; if the two differed, pages would skip or repeat mailboxes. The
      // pointers stay valid because subscribers_ is not changed here.
      std::sort(local.begin(), local.end(),
                [](const Subscriber* a, const Subscriber* b) { return a->extension < b->extension; });
      auto* r = static_cast<get_local_subscriber_list_RESP*>(response);
      size_t count = std::min(local.size(), kPageSize);
      // A cap of 0 or more shortens a single page, after the set number of pages has gone out
      // uncapped. With a cap of 10 and 2 pages before it, the third page holds at most 10 entries.
      // The cap then returns to -1, so the fourth is a normal page again.
      if (listing_page_cap_ >= 0 && listing_pages_before_cap_ > 0) {
        --listing_pages_before_cap_;
      } else if (listing_page_cap_ >= 0) {
        count = std::min(count, static_cast<size_t>(listing_page_cap_));
        listing_page_cap_ = -1;
      }
      if (listing_end_after_ > 0) {
        // The listing ends early: its pages hold so many in all, and the
        // request after them is answered as past the last mailbox.
        count = std::min(count, static_cast<size_t>(listing_end_after_));
        listing_end_after_ -= static_cast<int>(count);
      }
      r->return_data.nbr_entries = static_cast<int>(count);
      for (size_t i = 0; i < count; ++i) {
        Put(r->return_data.mailbox_list[i].extension, local[i]->extension);
        r->return_data.mailbox_list[i].subscriber_id = local[i]->sid;
      }
      // The count is repeated as the return code, so a request past the last extension gets 0 in
      // both places.
      r->return_code = static_cast<int>(count);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace nim::vmsim
