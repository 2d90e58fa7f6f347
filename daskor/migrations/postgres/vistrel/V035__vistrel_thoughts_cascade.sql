-- Deleting a task deletes its thoughts. Thoughts that other rows still name
-- (child thoughts, scheduled tasks, deferral reports, feedback mappings) keep
-- blocking the delete.
ALTER TABLE vistrel.thoughts DROP CONSTRAINT thoughts_task_fk;
ALTER TABLE vistrel.thoughts ADD CONSTRAINT thoughts_task_fk FOREIGN KEY (source_task_id)
    REFERENCES vistrel.tasks (task_id) ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED;
