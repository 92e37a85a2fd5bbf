#pragma once
// The one table of the service's routes, and the registration of every area's tables and caches.
#include "app/context.h"
#include "http/server.h"

namespace app {

// Registers the record tables and opens the record caches of every area, in dependency order.
void RegisterAreas(Context& ctx);

// Binds every route, area by area, handing each controller the parts of ctx it uses (the pool and
// the locks must be made: app::MakePool).
void BindAreaRoutes(http::Router& router, Context& ctx);

}  // namespace app
