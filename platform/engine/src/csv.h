// CSV as RFC 4180 has it: fields separated by commas, records by CRLF or LF;
// a field with a comma, a double quote or a line break is quoted, and a
// double quote inside it is doubled.
#pragma once

#include <string>
#include <vector>

#include "status.h"

namespace engine::detail {

std::string csvField(const std::string& s);
std::string csvRow(const std::vector<std::string>& fields);  // with "\r\n"

struct CsvRecord {
  int line;  // where the record starts, from 1
  std::vector<std::string> fields;
};
// Errors are "SOURCE:LINE: reason".
Status parseCsv(const std::string& text, const std::string& source, std::vector<CsvRecord>& out);

}  // namespace engine::detail
