// A radio file that reaches up into the engine: the layout check must refuse it.
#include "radio/reader.h"
#include "base/result.h"
#include "engine/engine.h"
