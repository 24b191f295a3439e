// A throwaway PostgreSQL cluster for this test process: copied from a template made once per
// build directory, listening only on a Unix socket in its own temporary directory, stopped
// and removed when the process ends.
#pragma once

#include <string>

namespace tavrolin::server::testing {

// Empty when PostgreSQL cannot be started here (reason in *why).
std::string NewPostgresDatabase(std::string* why);

}  // namespace tavrolin::server::testing
