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
    unsigned object_mib = 8;   // data object size
    unsigned inflight = 4;     // data objects written or read ahead at once
};

// True when this build has the RADOS store.
bool rados_store_available();

// Connects once to check the settings (a bad pool or key fails here, at
// start-up, not at the first dump). Every process that uses the store
// after a fork connects on its own.
std::unique_ptr<Store> open_rados_store(const RadosSettings &settings, std::string &why);

}  // namespace qm
