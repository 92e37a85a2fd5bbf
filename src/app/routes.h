#pragma once
// The one table of the service's routes, and the registration of every area's tables and caches.
#include "core/context.h"
#include "http/server.h"

namespace app {

// Registers the record tables and opens the record caches of every area, in dependency order.
void RegisterAreas(core::Context& ctx);

// Binds every route, area by area.
void BindAreaRoutes(http::Router& router, core::Context& ctx);

}  // namespace app
