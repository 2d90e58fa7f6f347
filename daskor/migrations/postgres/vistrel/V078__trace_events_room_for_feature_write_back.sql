-- Every stored event row is rewritten once right after its batch commits,
-- when its extracted_features arrive (and again for a host's feature or
-- classification write). Neither column is indexed, so PostgreSQL can keep
-- the new version on the same page (a heap-only update) and skip every one
-- of the table's indexes, but only when the page has room for it. Pages
-- filled to 30% leave that room for rows whose features are about the size
-- of the row: the write-back then adds no index entries and a third of the
-- WAL, instead of a second entry in every index for every row.
-- Pages already written keep their contents; new pages get the room.
ALTER TABLE vistrel.trace_events SET (fillfactor = 30);
