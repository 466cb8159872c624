/*
 * Scoped exclusive ownership of one process-wide lock; it must not nest.
 */
#include "lock.h"

static SRWLOCK TablesLock = SRWLOCK_INIT;

TableLock::TableLock() { AcquireSRWLockExclusive(&TablesLock); }
TableLock::~TableLock() { ReleaseSRWLockExclusive(&TablesLock); }
