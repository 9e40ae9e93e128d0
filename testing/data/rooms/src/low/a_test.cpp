#include "low/a.h"
#include "checks/c.h"
#include <vector>
#include "generated.h"
