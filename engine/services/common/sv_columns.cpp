/* sv_columns.cpp: the services' lock of columns by name (sv_columns.h). */
#include "sv_columns.h"

pthread_mutex_t eci_sv_col_lock = PTHREAD_MUTEX_INITIALIZER;
