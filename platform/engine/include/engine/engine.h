// The table engine's public interface in one include.
#pragma once

#include "engine/cursor.h"
#include "engine/errors.h"
#include "engine/record_locks.h"
#include "engine/session.h"
#include "engine/settings.h"
#include "engine/value.h"
