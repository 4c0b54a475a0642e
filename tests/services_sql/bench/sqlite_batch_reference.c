/* The bare reference of the batch benchmark (sql_bench.cpp): the same inserts into the same
 * schema with SQLite's C interface in this process, as a C program would write them: one
 * transaction, the statement prepared once, each row's values bound and stepped. No JSON, no
 * service, no transport. The values are made before the clock starts, as the other sides'
 * requests are. */
#include "sqlite_batch_reference.h"

#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

struct sqlite_batch_reference {
  sqlite3* db;
  char* insert;
  int rows;
  char** ids;
  char** contents;
};

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

struct sqlite_batch_reference* sqlite_batch_reference_open(const char* file, const char* insert, int rows) {
  struct sqlite_batch_reference* r = calloc(1, sizeof *r);
  if (!r) return NULL;
  r->rows = rows;
  r->insert = strdup(insert);
  r->ids = calloc((size_t)rows, sizeof(char*));
  r->contents = calloc((size_t)rows, sizeof(char*));
  if (sqlite3_open_v2(file, &r->db, SQLITE_OPEN_READWRITE, NULL) != SQLITE_OK ||
      sqlite3_exec(r->db, "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;", NULL,
                   NULL, NULL) != SQLITE_OK) {
    sqlite_batch_reference_close(r);
    return NULL;
  }
  char x[121];
  memset(x, 'x', 120);
  x[120] = 0;
  for (int i = 0; i < rows; i++) {
    char buf[512];
    snprintf(buf, sizeof buf, "msg_%d", i);
    r->ids[i] = strdup(buf);
    snprintf(buf, sizeof buf, "这是第 %d 条消息。The quick brown fox jumps over the lazy dog; %s", i, x);
    r->contents[i] = strdup(buf);
  }
  return r;
}

int sqlite_batch_reference_exec(struct sqlite_batch_reference* r, const char* sql) {
  return sqlite3_exec(r->db, sql, NULL, NULL, NULL) == SQLITE_OK ? 0 : -1;
}

double sqlite_batch_reference_run(struct sqlite_batch_reference* r) {
  const double t0 = now_ms();
  sqlite3_stmt* st = NULL;
  if (sqlite3_exec(r->db, "BEGIN", NULL, NULL, NULL) != SQLITE_OK) return -1;
  if (sqlite3_prepare_v2(r->db, r->insert, -1, &st, NULL) != SQLITE_OK) goto fail;
  for (int i = 0; i < r->rows; i++) {
    sqlite3_bind_text(st, 1, r->ids[i], -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, "conv_bench", -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, 3, i);
    sqlite3_bind_text(st, 4, i % 2 ? "assistant" : "user", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 5, r->contents[i], -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, 6, 1700000000000LL + i);
    sqlite3_bind_null(st, 7);
    if (sqlite3_step(st) != SQLITE_DONE) goto fail;
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  if (sqlite3_exec(r->db, "COMMIT", NULL, NULL, NULL) != SQLITE_OK) return -1;
  return now_ms() - t0;
fail:
  sqlite3_finalize(st);
  sqlite3_exec(r->db, "ROLLBACK", NULL, NULL, NULL);
  return -1;
}

void sqlite_batch_reference_close(struct sqlite_batch_reference* r) {
  if (!r) return;
  sqlite3_close(r->db);
  for (int i = 0; i < r->rows; i++) {
    if (r->ids) free(r->ids[i]);
    if (r->contents) free(r->contents[i]);
  }
  free(r->ids);
  free(r->contents);
  free(r->insert);
  free(r);
}
