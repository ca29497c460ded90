// The cluster: many hubs behaving as one over NATS, as the second implementation of the mesh
// seam (server/mesh.h). A hub whose settings name no NATS makes none and behaves as a single
// hub. See node.h for how one node works.
#pragma once

#include <memory>
#include <string>

#include "server/mesh.h"
#include "server/options.h"
#include "util/prometheus.h"

namespace vostrel::cluster {

// This hub as a node of its cluster.
class ClusterNode {
 public:
  virtual ~ClusterNode() = default;
  // What the hub asks of the cluster.
  virtual server::Mesh& mesh() = 0;
  // The "/cluster" record, line feed included.
  virtual std::string statusJSON() = 0;
  // The cluster's counters for "/metrics".
  virtual void metrics(util::PrometheusText& p) = 0;
};

// Whether this build can be a node (built with the NATS client).
bool supported();

// The node for a hub with `opts`, telling `hub` what other nodes ask of it; null when the
// settings name no NATS. Connects nothing until the mesh's start().
std::unique_ptr<ClusterNode> makeClusterNode(const server::Options& opts,
                                             server::MeshListener& hub);

}  // namespace vostrel::cluster
