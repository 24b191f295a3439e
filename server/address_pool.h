// Mesh addresses handed out from a table of free ranges per network, so that registering a node
// reads one row instead of every node's address. A network's ranges are built from the nodes
// the first time a node registers in it (which also covers databases made before the table).
#pragma once

#include <string>

#include "core/result.h"
#include "server/db.h"
#include "server/meshnet.h"

namespace tavrolin::server {

// Takes the lowest free address of net. Call under the registration lock; the UNIQUE address
// column still guards against a writer that slipped past it.
Result<std::string> TakeAddress(Tx& tx, const MeshNet& net);

// Gives a removed node's address back to every network's ranges that hold it.
void FreeAddress(Tx& tx, const std::string& ip);

}  // namespace tavrolin::server
