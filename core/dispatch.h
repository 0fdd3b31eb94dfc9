// Module dispatch and basic authorisation.
#pragma once

#include "core/config.h"
#include "core/records.h"

// The module table is defined beside main, which names every module, and
// handed to the core before the listener starts (tests hand their own).
void set_module_table(const moduleEntry* table, int count);
// 1 when the configured module name chooses an entry of the table (as
// dispatch matches it), 0 when it chooses none, -1 before a table is handed in.
int module_known(const char* module);
// The entry the configured module name chooses (null: none).
const moduleEntry* find_module(const char* module);
// Runs the check_settings of each handler's module (once, at start).
void check_handler_settings(const Config& c);
// A module's entry points, for the module the handler's configured name
// (module) chose: entry, null when it chose none.
int module_initialize(const moduleEntry* entry, const char* module, int sock, httpRequest* req, httpResponse* resp);
int module_execute(const moduleEntry* entry, const char* module, int sock, httpRequest* req, httpResponse* resp);
int auth_basic(httpRequest* req, httpResponse* resp);
