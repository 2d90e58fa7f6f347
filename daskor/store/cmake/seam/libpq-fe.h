// Stands first on the store's include path in place of libpq's header.
#error "a store operation reaches the database through daskor/db's Db (daskor/db/db.hpp), not libpq's API"
