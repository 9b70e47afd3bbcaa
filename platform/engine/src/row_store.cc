#include "row_store.h"

namespace engine::detail {

Status RowStore::firstLinked(const TableRef& t, const Filter& f,
                             const std::vector<DetailLink>& links, int& which) {
  which = -1;
  if (links.empty()) return Status::OK();
  std::vector<std::pair<std::int64_t, Row>> masters;
  ENGINE_RETURN_IF_ERROR(readAll(t, f, false, masters));
  for (size_t i = 0; i < links.size(); ++i) {
    const DetailLink& link = links[i];
    for (const auto& [rid, rec] : masters) {
      std::vector<Value> values;
      for (int p : link.masterFields) values.push_back(rec[p]);
      bool blank = false;
      for (const auto& v : values) blank = blank || v.isBlank();
      if (blank) continue;  // blank link values have no details
      bool found = false;
      ENGINE_RETURN_IF_ERROR(exists(link.detail, link.detailFields, values, 0, found));
      if (found) {
        which = static_cast<int>(i);
        return Status::OK();
      }
    }
  }
  return Status::OK();
}

}  // namespace engine::detail
