#pragma once
// Everything of platform/dispatch in one include.
#include "platform/dispatch/fd_source.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/read_to_end.h"
#include "platform/dispatch/signal_source.h"
