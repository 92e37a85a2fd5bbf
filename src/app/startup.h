#pragma once
// Start-up, in order: settings, logger, table registration and caches of every area, object-store
// credentials, route table, database, schema sync, then the HTTP server.
#include "http/message.h"

#include <memory>
#include <string>

#include "app/context.h"
#include "http/server.h"

namespace app {

// Steps after the settings are read: logger, registration of every area's tables, caches and
// object-store client.
void InitAreas(Context& ctx, bool open_logger = true);

// Binds every route of the service (making the pool and the locks first: the controllers keep
// references to them) and makes the metrics for the route table.
void BindRoutes(http::Router& router, Context& ctx);

// Makes the MySQL pool and the shared locks from the settings, without connecting; a later call
// keeps the ones made.
void MakePool(Context& ctx);

// Makes the pool (MakePool) and opens it; false (reported) when the server cannot be used.
bool OpenDatabase(Context& ctx);

// Server name: AppName immediately followed by HTTPPort.
std::string ServerName(const core::Config& c);

// Serving settings of the HTTP server from the configuration.
http::ServerOptions ServerOptionsFor(const core::Config& c);

// The whole start-up of the service binary; returns the process exit status.
int RunService(const std::string& conf_path);

}  // namespace app
