#include "cluster/order.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace vostrel::cluster {

std::string hexOf(const NodeId& id) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (uint8_t b : id) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

NodeId randomNodeId() {
  // From a cryptographic source: two nodes with one id would take each other's traffic.
  NodeId id;
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1)
    throw std::runtime_error("no random source for the node id");
  return id;
}

}  // namespace vostrel::cluster
