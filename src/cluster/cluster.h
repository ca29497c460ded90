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

// This hub as a node of its cluster: the mesh the hub asks, the "/cluster" record and the
// cluster's counters for "/metrics" (server::MeshNode). The entry point makes it and hands it
// to the hub (Server::attachMeshes).
class ClusterNode : public server::MeshNode {};

// Whether this build can be a node (built with the NATS client).
bool supported();

// The node for a hub with `opts`, telling `hub` what other nodes ask of it; null when the
// settings name no NATS. Connects nothing until the mesh's start().
std::unique_ptr<ClusterNode> makeClusterNode(const server::Options& opts,
                                             server::MeshListener& hub);

}  // namespace vostrel::cluster
