// Whether a connection goes on after an answer.
#pragma once

#include "core/records.h"

// Keep-alive rules known once the headers are read: 0 when the connection
// must close after this request (request_index counts from 0).
int request_allows_keep_alive(const httpRequest* req, int request_index);
enum { MAX_REQUESTS_PER_CONNECTION = 50 };

// Whether the connection goes on after this answer: the one decision, from
// the answer's reported facts and, for a request handed to a module, the
// request's rules and the module's flag. The header writer announces it; the
// connection loop obeys it.
keepAlive keep_alive_decision(const httpRequest* req, const httpResponse* resp);
