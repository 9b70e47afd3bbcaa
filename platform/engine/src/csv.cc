/*
 * Writes fields as CSV text and reads such text back into records. Writing quotes a field only
 * where its content needs it. Reading walks the text once with a single index, unquoting as it
 * goes and counting line breaks inside quotes, so that records and errors carry the right line
 * number.
 */
#include "csv.h"

namespace engine::detail {

// A field holding a"b is written as "a""b"; a field without special characters is returned
// unchanged.
std::string csvField(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string csvRow(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) out += (i ? "," : "") + csvField(fields[i]);
  return out + "\r\n";
}

Status parseCsv(const std::string& text, const std::string& source, std::vector<CsvRecord>& out) {
  // A byte-order mark, as spreadsheet programs write before UTF-8, is no part
  // of the first field's name.
  size_t i = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  int line = 1;
  const size_t n = text.size();
  while (i < n) {
    CsvRecord rec{line, {}};
    std::string field;
    bool endOfRecord = false;
    bool quoted = false;  // "" is a blank field, not an empty line
    while (!endOfRecord) {
      field.clear();
      if (i < n && text[i] == '"') {
        quoted = true;
        // Line breaks inside the quotes move line on, but the error should name the line where the
        // quote opened.
        const int startLine = line;
        ++i;
        bool closed = false;
        while (i < n) {
          char c = text[i++];
          if (c == '"') {
            if (i < n && text[i] == '"') {
              field += '"';
              ++i;
              continue;
            }
            closed = true;
            break;
          }
          if (c == '\n') ++line;
          field += c;
        }
        if (!closed) {
          return Err(peArgument,
                     source + ":" + std::to_string(startLine) + ": unterminated quoted field");
        }
        // After the closing quote only a comma, a line end or the end of the text may follow, so
        // "a"b is refused.
        if (i < n && text[i] != ',' && text[i] != '\n' && text[i] != '\r') {
          return Err(peArgument, source + ":" + std::to_string(line) +
                                     ": unexpected character after a quoted field");
        }
      } else {
        while (i < n && text[i] != ',' && text[i] != '\n' && text[i] != '\r') {
          if (text[i] == '"') {
            return Err(peArgument, source + ":" + std::to_string(line) +
                                       ": a double quote inside an unquoted field");
          }
          field += text[i++];
        }
      }
      rec.fields.push_back(field);
      // A comma promises one more field, even at the end of the text: "a," gives two fields, the
      // second blank.
      if (i < n && text[i] == ',') {
        ++i;
        continue;
      }
      // Takes CRLF, a bare LF or a bare CR as one line end.
      if (i < n && text[i] == '\r') ++i;
      if (i < n && text[i] == '\n') ++i;
      ++line;
      endOfRecord = true;
    }
    // A line holding nothing at all is skipped (e.g. a trailing blank line).
    if (quoted || !(rec.fields.size() == 1 && rec.fields[0].empty())) out.push_back(std::move(rec));
  }
  return Status::OK();
}

}  // namespace engine::detail
