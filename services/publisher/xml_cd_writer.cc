#include "publisher/xml_cd_writer.h"

#include "text/utf8.h"

namespace nim::pastrel {

namespace {

std::string Element(const char* name, std::string content) {
  XmlCDWriter::Escape(content);
  return std::string("<") + name + ">" + content + "</" + name + ">";
}

}  // namespace

XmlCDWriter::XmlCDWriter(const Nim::ChangeDescriptor& cd, const LocalClock& clock)
    : trans_id_(std::to_string(cd.transID)),
      trans_context_(cd.trans_context.in()),
      source_dsm_id_(std::to_string(cd.source_id)),
      source_name_(cd.source_name.in()),
      user_id_(cd.username.in()),
      type_(ChangeType(cd)) {
  Write(cd, clock);
}

namespace {

// Control characters other than tab and line ends cannot stand in an XML
// 1.0 document at all, not even as references.
bool IsForbiddenInXml(unsigned char byte) { return byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r'; }

// The length of the well-formed UTF-8 sequence at p that XML may hold
// (no U+FFFE or U+FFFF either); 0 when the bytes there are no such sequence.
size_t XmlCharLength(const unsigned char* p, const unsigned char* end) {
  if (*p < 0x80) return IsForbiddenInXml(*p) ? 0 : 1;
  unsigned int code = 0;
  const size_t length = text::DecodeUtf8Sequence(p, end, &code);
  return (code == 0xfffe || code == 0xffff) ? 0 : length;
}

}  // namespace

void XmlCDWriter::Escape(std::string& text) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  bool plain = text.find_first_of("<>&") == std::string::npos;
  for (const unsigned char* p = begin; plain && p < end;) {
    const size_t length = XmlCharLength(p, end);
    plain = length != 0;
    p += length;
  }
  if (plain) return;
  // Bytes an XML document cannot hold (forbidden control characters, and
  // bytes that are no UTF-8 character, such as Latin-1 text) each become
  // "?", so that every document a subscriber receives parses.
  std::string escaped;
  escaped.reserve(text.size() + 16);
  for (const unsigned char* p = begin; p < end;) {
    const size_t length = XmlCharLength(p, end);
    if (length == 0) {
      escaped += '?';
      ++p;
      continue;
    }
    switch (*p) {
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '&':
        escaped += "&amp;";
        break;
      default:
        escaped.append(reinterpret_cast<const char*>(p), length);
    }
    p += length;
  }
  text.swap(escaped);
}

std::string XmlCDWriter::ChangeType(const Nim::ChangeDescriptor& cd) {
  if (cd.valStrings.length() == 0) return "unknown";
  const std::string first(cd.valStrings[0].in());
  const size_t dot = first.find('.');
  return dot == std::string::npos ? "unknown" : first.substr(0, dot);
}

void XmlCDWriter::Write(const Nim::ChangeDescriptor& cd, const LocalClock& clock) {
  const std::tm now = clock();
  const CORBA::ULong count = cd.valStrings.length();
  lines_.clear();
  lines_.reserve(13 + 4 * static_cast<size_t>(count));
  lines_.push_back("<?xml version=\"1.0\"?>\n");
  lines_.push_back("<!DOCTYPE changeDescriptor >");
  lines_.push_back("<changeDescriptor version = '1.0'>");
  // Names and user ids come from the data stores: escaped like the values,
  // so that a "<" or "&" in them cannot make the document unreadable.
  lines_.push_back(Element("transID", trans_id_));
  lines_.push_back(Element("timestamp", FormatDate(now) + "-" + FormatTime(now)));
  lines_.push_back(Element("transContext", trans_context_));
  lines_.push_back(Element("sourceDSMID", source_dsm_id_));
  lines_.push_back(Element("sourceName", source_name_));
  lines_.push_back(Element("userID", user_id_));
  lines_.push_back(Element("zqmType", type_));
  lines_.push_back("<cdDataSet>");
  for (CORBA::ULong i = 0; i < count; ++i) {
    const std::string line(cd.valStrings[i].in());
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    lines_.push_back("<cdDatum>");
    lines_.push_back(Element("cdAddress", line.substr(0, eq)));
    lines_.push_back(Element("cdValue", line.substr(eq + 1)));
    lines_.push_back("</cdDatum>");
  }
  lines_.push_back("</cdDataSet>");
  lines_.push_back("</changeDescriptor>");
}

}  // namespace nim::pastrel
