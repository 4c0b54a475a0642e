/* The batch benchmark's bare reference: SQLite's C interface in this process. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct sqlite_batch_reference;

/* Opens an existing database file for `rows` inserts of `insert`; NULL on a failure. */
struct sqlite_batch_reference* sqlite_batch_reference_open(const char* file, const char* insert, int rows);
/* Runs a script (emptying the database between batches); 0 on success. */
int sqlite_batch_reference_exec(struct sqlite_batch_reference* r, const char* sql);
/* One batch of all rows in one transaction; its time in milliseconds, or -1 on a failure. */
double sqlite_batch_reference_run(struct sqlite_batch_reference* r);
void sqlite_batch_reference_close(struct sqlite_batch_reference* r);

#ifdef __cplusplus
}
#endif
