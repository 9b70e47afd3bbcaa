// The run time's public interface in one include, with the engine's.
#pragma once

#include "engine/engine.h"
#include "rt/events.h"
#include "rt/form.h"
#include "rt/frontend.h"
#include "rt/handles.h"
#include "rt/module.h"
#include "rt/runtime.h"
#include "rt/values.h"
