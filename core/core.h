// What the server core offers the modules, the tools and the console: one
// header per subsystem, gathered here for the modules that use most of them.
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
