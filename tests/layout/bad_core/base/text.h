// A base file that reaches sideways into the application.
#pragma once
#include "app/shell/shell.h"
