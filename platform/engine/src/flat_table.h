// FlatTable: a hash table of small keys and values in flat arrays (the entries, and a byte
// a slot that says it is taken), for the books of record locks (a purge holds tens of
// thousands, taken and let go of by the set).
//
// Open addressing with linear probing: an insert or an erase costs no allocation
// once the array has grown, and a look-up reads one or two neighbouring entries.
// An erase moves the entries after it back into its place (no tombstones), so a
// table that keeps changing needs no cleaning.  The order of forEach is the hash
// order: a caller that needs an order sorts.
//
// Hash gives a key's 64 bits; the table mixes them (one multiplication) and takes
// the high bits, so that ids in sequence spread over the array.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace engine::detail {

template <typename K, typename V, typename Hash>
class FlatTable {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  V* find(const K& k) {
    const std::size_t i = slotOf(k);
    return i == npos ? nullptr : &slots_[i].value;
  }
  const V* find(const K& k) const {
    const std::size_t i = slotOf(k);
    return i == npos ? nullptr : &slots_[i].value;
  }
  bool contains(const K& k) const { return slotOf(k) != npos; }

  // Stores (k, v) unless k is there already: the value kept for k, and whether it is new.
  std::pair<V*, bool> insert(const K& k, V v) {
    if ((size_ + 1) * 5 > slots_.size() * 4) rehash(slots_.empty() ? 16 : slots_.size() * 2);
    std::size_t i = home(k);
    for (; used_[i]; i = (i + 1) & mask_) {
      if (slots_[i].key == k) return {&slots_[i].value, false};
    }
    used_[i] = 1;
    slots_[i] = Entry{k, std::move(v)};
    ++size_;
    return {&slots_[i].value, true};
  }
  // k's value, made (V{}) when k is not there.
  V& operator[](const K& k) { return *insert(k, V{}).first; }

  // False when k is not there.
  bool erase(const K& k) {
    V ignored;
    return take(k, ignored);
  }
  // erase(), with k's value moved to `out` when it was there.
  bool take(const K& k, V& out) {
    std::size_t hole = slotOf(k);
    if (hole == npos) return false;
    out = std::move(slots_[hole].value);
    used_[hole] = 0;
    --size_;
    // The entries after the hole, up to the first free slot, that probed past it move back
    // into it, so that no look-up stops short of them.
    for (std::size_t j = (hole + 1) & mask_; used_[j]; j = (j + 1) & mask_) {
      const std::size_t h = home(slots_[j].key);
      if (((j - h) & mask_) >= ((j - hole) & mask_)) {
        slots_[hole] = std::move(slots_[j]);
        used_[hole] = 1;
        used_[j] = 0;
        hole = j;
      }
    }
    // A table emptied after a large set lets go of its memory.
    if (size_ == 0 && slots_.size() > kKeptWhenEmpty) clear();
    return true;
  }

  // Room for n entries without growing.
  void reserve(std::size_t n) {
    std::size_t cap = 16;
    while (cap * 4 < n * 5) cap *= 2;
    if (cap > slots_.size()) rehash(cap);
  }
  void clear() {
    slots_ = {};
    used_ = {};
    size_ = 0;
    mask_ = 0;
    shift_ = 64;
  }

  // f(key, value) for every entry, in the hash order.
  template <typename F>
  void forEach(F&& f) const {
    for (std::size_t i = 0; i < slots_.size(); ++i)
      if (used_[i]) f(slots_[i].key, slots_[i].value);
  }

 private:
  struct Entry {
    K key;
    V value;
  };
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  static constexpr std::size_t kKeptWhenEmpty = 1024;

  std::size_t home(const K& k) const {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(Hash()(k)) * 0x9E3779B97F4A7C15ull) >>
                                    shift_);
  }
  std::size_t slotOf(const K& k) const {
    if (size_ == 0) return npos;
    for (std::size_t i = home(k); used_[i]; i = (i + 1) & mask_) {
      if (slots_[i].key == k) return i;
    }
    return npos;
  }
  // The entries moved to an array of `cap` slots, a power of two at least 16.  Up to four
  // entries in five slots (probes stay short; a set of 50,000 fits in 65,536), and an insert
  // that needs more doubles the array.
  void rehash(std::size_t cap) {
    int bits = 0;
    while ((std::size_t{1} << bits) < cap) ++bits;
    std::vector<Entry> old = std::move(slots_);
    std::vector<std::uint8_t> oldUsed = std::move(used_);
    slots_.assign(cap, Entry{});
    used_.assign(cap, 0);
    mask_ = cap - 1;
    shift_ = 64 - bits;
    for (std::size_t i = 0; i < old.size(); ++i) {
      if (!oldUsed[i]) continue;
      std::size_t j = home(old[i].key);
      while (used_[j]) j = (j + 1) & mask_;
      used_[j] = 1;
      slots_[j] = std::move(old[i]);
    }
  }

  std::vector<Entry> slots_;
  std::vector<std::uint8_t> used_;
  std::size_t size_ = 0;
  std::size_t mask_ = 0;
  int shift_ = 64;
};

// Values by (table number, record id): a FlatTable of ids per table, so that an entry holds no
// table number (nor the padding beside it), and "anything of this table" is one look.
template <typename V>
class ByTable {
 public:
  using Key = std::pair<int, std::int64_t>;
  using Ids = FlatTable<std::int64_t, V, std::hash<std::int64_t>>;

  bool empty() const {
    for (const auto& [tid, ids] : tables_)
      if (!ids.empty()) return false;
    return true;
  }
  // The ids of table tid; null when it has none.
  const Ids* table(int tid) const {
    auto it = tables_.find(tid);
    return it == tables_.end() || it->second.empty() ? nullptr : &it->second;
  }
  // f(tid) for each table with ids, in order.
  template <typename F>
  void forEachTable(F&& f) const {
    for (const auto& [tid, ids] : tables_)
      if (!ids.empty()) f(tid);
  }

  V* find(const Key& k) {
    auto it = tables_.find(k.first);
    return it == tables_.end() ? nullptr : it->second.find(k.second);
  }
  const V* find(const Key& k) const {
    const Ids* t = table(k.first);
    return t ? t->find(k.second) : nullptr;
  }
  bool contains(const Key& k) const { return find(k) != nullptr; }
  std::pair<V*, bool> insert(const Key& k, V v) {
    return tables_[k.first].insert(k.second, std::move(v));
  }
  bool erase(const Key& k) {
    V ignored;
    return take(k, ignored);
  }
  bool take(const Key& k, V& out) {
    auto it = tables_.find(k.first);
    // An emptied table stays (a small one keeps its room): a lock taken and let go of again
    // and again on one table allocates nothing.
    return it != tables_.end() && it->second.take(k.second, out);
  }
  // Room for n more entries of table tid without growing.
  void reserveMore(int tid, std::size_t n) {
    if (n == 0) return;
    Ids& t = tables_[tid];
    t.reserve(t.size() + n);
  }
  // f(key, value) for every entry: by table, each table's in its hash order.
  template <typename F>
  void forEach(F&& f) const {
    for (const auto& [tid, ids] : tables_)
      ids.forEach([&](std::int64_t rid, const V& v) { f(Key{tid, rid}, v); });
  }

 private:
  std::map<int, Ids> tables_;  // tables once used; some may be empty
};

}  // namespace engine::detail
