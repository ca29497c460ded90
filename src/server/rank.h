// The admission rank: the one rule by which a peer id's registrations survive a newer
// connection under the same id.
//
// Every admission gets a rank, each higher than all before. Whatever a connection registers
// (its connection table entry, its record, its memberships, its hub record) carries its rank.
// An entry may be replaced by an equal or newer rank only, and removed only by the rank it
// carries: so the end of an older connection, however late, never removes what a newer one
// registered, and a late write of an older one never overwrites it.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>

namespace vostrel::server {

using Rank = uint64_t;

// A map whose entries carry ranks and obey the rule above. Not thread-safe: the registry that
// holds it locks.
template <class Key, class Value, class Hash = std::hash<Key>>
class RankedMap {
 public:
  struct Entry {
    Value value;
    Rank rank;
  };

  // Stores `value` under `key` unless a newer rank holds the key. True when stored.
  bool put(const Key& key, Value value, Rank rank) {
    auto [it, added] = map_.try_emplace(key, Entry{std::move(value), rank});
    if (added) return true;
    if (it->second.rank > rank) return false;
    it->second = Entry{std::move(value), rank};
    return true;
  }
  // Records `rank` on the key's entry (made with `value` when missing), unless a newer rank
  // holds it; the value of an existing entry stays.
  void claim(const Key& key, Value value, Rank rank) {
    auto [it, added] = map_.try_emplace(key, Entry{std::move(value), rank});
    if (!added && it->second.rank < rank) it->second.rank = rank;
  }
  // Removes the entry under `key` when it carries `rank`. True when removed.
  bool eraseOwned(const Key& key, Rank rank) {
    auto it = map_.find(key);
    if (it == map_.end() || it->second.rank != rank) return false;
    map_.erase(it);
    return true;
  }
  // Removes whatever is under `key` (a newer connection taking it over).
  void erase(const Key& key) { map_.erase(key); }

  Entry* find(const Key& key) {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  const Entry* find(const Key& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  auto begin() const { return map_.begin(); }
  auto end() const { return map_.end(); }

 private:
  std::unordered_map<Key, Entry, Hash> map_;
};

}  // namespace vostrel::server
