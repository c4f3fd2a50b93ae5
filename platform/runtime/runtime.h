#pragma once
// Everything of the task runtime in one include.
#include "platform/runtime/async.h"
#include "platform/runtime/async_stream.h"
#include "platform/runtime/continuation.h"
#include "platform/runtime/executor.h"
#include "platform/runtime/hop.h"
#include "platform/runtime/main.h"
#include "platform/runtime/sleep.h"
#include "platform/runtime/spawn.h"
#include "platform/runtime/task.h"
#include "platform/runtime/task_group.h"
#include "platform/runtime/task_local.h"
#include "platform/runtime/timer.h"
