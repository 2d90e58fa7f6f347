// Stands first on the store's include path in place of SQLite's header.
#error "a store operation reaches the database through daskor/db's Db (daskor/db/db.hpp), not SQLite's API"
