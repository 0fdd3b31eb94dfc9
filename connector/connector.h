// The database connector: what the module table and the console may call.
#pragma once

#include "../core/core.h"

int mod_kxconnector_init(int sock, httpRequest* req, httpResponse* resp);
int mod_kxconnector_execute(int sock, httpRequest* req, httpResponse* resp);
