// The routes of the service's door: /access (may this page use the service?), the confirmation
// page /allow where the user allows a site, the grants and pairing settings of the service's own
// page, and /pair, which another machine opens to be paired.
#pragma once
#include "access/access_control.hpp"
#include "http/server.hpp"

void routeAccessPages(Router& mux, AccessControl& access);
