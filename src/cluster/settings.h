// The cluster's settings and their checks, read with the hub's others (server/config.h); the
// names the cluster's code uses for them.
#pragma once

#include "server/cluster_settings.h"

namespace vostrel::cluster {

using server::checkClusterSettings;
using server::ClusterSettings;
using server::NatsUrls;
using server::parseNatsUrls;
using server::redactedUrl;
using server::validSubjectToken;

}  // namespace vostrel::cluster
