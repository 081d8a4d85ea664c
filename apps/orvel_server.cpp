// orvel-server: the daemon that owns one store and serves it to local
// clients. See orvel/server/daemon.hpp for its options and exit statuses.
#include "orvel/server/daemon.hpp"

int main(int argc, char** argv) { return orvel::server::daemon_main(argc, argv); }
