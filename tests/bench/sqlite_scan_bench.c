/* The in-process reference of web/library/bench/library_bench.mjs: the same joined rows of
 * the library read from the database file with the host's SQLite library (no IPC, no
 * interpreter), every column of every row taken. Prints the median time of `runs` scans in
 * milliseconds after one warm-up scan, and fails when a scan finds another number of rows.
 *   sqlite_scan_bench <database file> <runs> <expected rows> */
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static const char* kQuery =
    "SELECT c.id, c.item_id, c.position, c.content, c.embedding, i.display_name, i.space_id "
    "FROM knowledge_chunks c JOIN knowledge_items i ON c.item_id = i.id WHERE c.embedding IS NOT NULL";

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

/* One scan; answers the number of rows, or -1 on a failure. `sink` keeps the reads. */
static long scan(sqlite3* db, unsigned long* sink) {
  sqlite3_stmt* st = NULL;
  if (sqlite3_prepare_v2(db, kQuery, -1, &st, NULL) != SQLITE_OK) return -1;
  long rows = 0;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    for (int c = 0; c < 7; ++c) {
      if (sqlite3_column_type(st, c) == SQLITE_BLOB) {
        const unsigned char* b = sqlite3_column_blob(st, c);
        *sink += b ? b[0] : 0;
      } else {
        const unsigned char* t = sqlite3_column_text(st, c);
        *sink += t ? t[0] : 0;
      }
      *sink += (unsigned long)sqlite3_column_bytes(st, c);
    }
    ++rows;
  }
  sqlite3_finalize(st);
  return rc == SQLITE_DONE ? rows : -1;
}

static int by_value(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s <database file> <runs> <expected rows>\n", argv[0]);
    return 2;
  }
  int runs = atoi(argv[2]);
  long expected = atol(argv[3]);
  sqlite3* db = NULL;
  if (runs < 1 || sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READONLY, NULL) != SQLITE_OK) {
    fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  unsigned long sink = 0;
  double* times = calloc((size_t)runs, sizeof(double));
  if (!times || scan(db, &sink) != expected) {
    fprintf(stderr, "the warm-up scan failed: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  for (int i = 0; i < runs; ++i) {
    double t0 = now_ms();
    long rows = scan(db, &sink);
    times[i] = now_ms() - t0;
    if (rows != expected) {
      fprintf(stderr, "scan %d found %ld rows, not %ld\n", i + 1, rows, expected);
      return 1;
    }
  }
  qsort(times, (size_t)runs, sizeof(double), by_value);
  printf("%.3f\n", times[runs / 2]);
  fprintf(stderr, "(%lu)\n", sink);
  sqlite3_close(db);
  free(times);
  return 0;
}
