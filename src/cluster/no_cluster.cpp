// A build without the NATS client (-DVOSTREL_CLUSTER=OFF): never a node. The settings check
// refuses a NATS URL before a server is made.
#include "cluster/cluster.h"

namespace vostrel::cluster {

bool supported() { return false; }

std::unique_ptr<ClusterNode> makeClusterNode(const server::Options&, server::MeshListener&) {
  return nullptr;
}

}  // namespace vostrel::cluster
