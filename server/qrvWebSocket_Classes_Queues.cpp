#include "qrvWebSocket_Classes_Queues.h"
