/*
 * Remembers digests in two linked structures: a hash map that answers whether a key is present,
 * and a multimap ordered by time that yields the oldest. Each map entry holds the iterator of its
 * time entry, so both must change together under the lock. Keys leave by age or when the count
 * passes the limit.
 */
#include "server/relay_ledger.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "util/scratch.h"

namespace vostrel::server {

RelayLedger::Key RelayLedger::keyOf(std::string_view type, std::string_view peerId,
                                    std::string_view target, std::string_view dataJson) {
  // Each part with its length in front, so no two splits of the same bytes give one key.
  auto& ctx = util::scratch().digest;
  if (!ctx) ctx.reset(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("relay ledger: no SHA-256");
  // Without lengths, "ab" then "c" would hash the same bytes as "a" then "bc".
  for (std::string_view part : {type, peerId, target, dataJson}) {
    uint64_t n = part.size();
    unsigned char len[8];
    for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(n >> (8 * i));
    EVP_DigestUpdate(ctx.get(), len, sizeof len);
    EVP_DigestUpdate(ctx.get(), part.data(), part.size());
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &mdLen);
  Key k;
  // Only the first 16 of SHA-256's 32 bytes are kept.
  std::copy(md, md + k.size(), k.begin());
  return k;
}

bool RelayLedger::record(const Key& key, int64_t now) {
  util::Lock lk(mu_);
  auto [it, added] = keys_.try_emplace(key);
  if (!added) return false;
  it->second = byTime_.emplace(now, key);
  // With a limit of 2 and times 10, 20 and 30, the third insert drops the key of time 10.
  while (keys_.size() > max_) {
    auto oldest = byTime_.begin();
    keys_.erase(oldest->second);
    byTime_.erase(oldest);
    ++evicted_;
  }
  return true;
}

void RelayLedger::prune(int64_t now) {
  util::Lock lk(mu_);
  // A key exactly kWindowMs old stays.
  while (!byTime_.empty() && now - byTime_.begin()->first > kWindowMs) {
    keys_.erase(byTime_.begin()->second);
    byTime_.erase(byTime_.begin());
  }
}

bool RelayLedger::contains(const Key& key) const {
  util::Lock lk(mu_);
  return keys_.count(key) != 0;
}

bool RelayLedger::restamp(const Key& key, int64_t t) {
  util::Lock lk(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return false;
  // A multimap's key cannot be changed in place, so the time entry is replaced and its new
  // iterator stored.
  byTime_.erase(it->second);
  it->second = byTime_.emplace(t, key);
  return true;
}

size_t RelayLedger::size() const {
  util::Lock lk(mu_);
  return keys_.size();
}

uint64_t RelayLedger::evicted() const {
  util::Lock lk(mu_);
  return evicted_;
}

}  // namespace vostrel::server
