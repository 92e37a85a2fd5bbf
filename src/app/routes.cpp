// What this server exposes: one line per route, grouped by area.
#include "app/routes.h"

#include "logs/logs_model.h"

namespace app {

void RegisterAreas(Context& ctx) {
  logs::RegisterTables(ctx);
}

void BindAreaRoutes(http::Router& router, Context& ctx) {
  (void)router;
  (void)ctx;
}

}  // namespace app
