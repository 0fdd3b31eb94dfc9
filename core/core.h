// What the server core offers, gathered for the tests that use most of it.
// Product files include the one header per concern they use instead.
#pragma once

#include "core/config.h"
#include "core/records.h"
#include "core/secrets.h"

#include "core/child_process.h"
#include "core/coding.h"
#include "core/dispatch.h"
#include "core/entry.h"
#include "core/keep_alive.h"
#include "core/line_readers.h"
#include "core/log.h"
#include "core/request.h"
#include "core/response.h"
#include "core/strings.h"
