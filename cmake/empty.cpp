// libvistrel is made of its component archives; this unit only gives the target a source.
