#include "checks/c.h"
