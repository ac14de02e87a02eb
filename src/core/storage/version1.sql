-- Schema of the web application databases (the shipped bundle.db and update.db), version 1.
-- One row per file in tbl_file (the bytes in `data`, JSON files zlib-compressed with
-- `compressed` = 1), one row per directory in tbl_dir; `metadata` holds the schema version and
-- marks a prepared database. `path` is unique in both tables: rows are written with REPLACE INTO.
CREATE TABLE IF NOT EXISTS tbl_file (
    path TEXT NOT NULL PRIMARY KEY,
    parent_dir TEXT NOT NULL,
    compressed INTEGER NOT NULL DEFAULT 0,
    size INTEGER NOT NULL DEFAULT 0,
    data BLOB
);
CREATE INDEX IF NOT EXISTS tbl_file_parent_dir ON tbl_file (parent_dir);
CREATE TABLE IF NOT EXISTS tbl_dir (
    path TEXT NOT NULL PRIMARY KEY,
    parent_dir TEXT
);
CREATE TABLE IF NOT EXISTS metadata (
    version INTEGER NOT NULL
);
