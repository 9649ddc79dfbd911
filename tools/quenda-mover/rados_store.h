// The RADOS store: stripes kept in a Ceph pool, so that several movers can
// share one repository. See docs/quenda-mover.md for the layout.
#pragma once

#include <memory>
#include <string>

#include "store.h"

namespace qm {

struct RadosSettings {
    std::string pool;
    std::string conf;      // ceph.conf path; empty: CEPH_CONF, then the usual places
    std::string id;        // client id ("admin"), or
    std::string name;      // full client name ("client.admin")
    std::string keyring;   // empty: as ceph.conf says
    int timeout_s = 60;    // bound of every operation on an unresponsive cluster
    unsigned object_mib = 4;   // data object size
    unsigned inflight = 4;     // data objects written or read ahead at once
    int lease_s = 120;     // how long a stripe stays reserved for a writer that went silent or died
};

// True when this build has the RADOS store.
bool rados_store_available();

// With `connect_now`, connects at once, so that a bad pool or key fails
// here. A process that forks the store's users must not: the client
// library seeds its per-thread random generator on first use, and children
// forked after that would all present the same client nonce to the
// cluster, which then takes their connections for one client and drops
// requests. Such a process checks the store in a child of its own
// (check_store_in_child). Every process connects on its own.
std::unique_ptr<Store> open_rados_store(const RadosSettings &settings, bool connect_now, std::string &why);

}  // namespace qm
