// The administration console module (mod_config).
#pragma once

#include "core/records.h"

// Turns the query string into the request's parameter list; always 1.
int mod_config_init(int sock, httpRequest* req, httpResponse* resp);
