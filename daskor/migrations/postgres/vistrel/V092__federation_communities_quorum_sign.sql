-- The form check of a community's consensus protocol admits a quorum whose
-- numbers carry one leading plus sign ("quorum:+2/3"); the table's own check
-- refused those, so an admitted community could still fail its insert. The
-- check now admits every form the admission does (it stays wider: it does not
-- compare the two numbers).
ALTER TABLE vistrel.federation_communities DROP CONSTRAINT IF EXISTS federation_communities_consensus_protocol_form;
ALTER TABLE vistrel.federation_communities ADD CONSTRAINT federation_communities_consensus_protocol_form CHECK (
    consensus_protocol ~ '^(founder_only|unanimous|majority|quorum:[+]?[0-9]+/[+]?[0-9]+|weighted:.+|custom:.+)$');
