// The place of the task's sign-off on the task page: signing (meaning, password, comment), the
// list of signatures with the frozen state of the task (changes refused while frozen, shown as
// such) and the audit trail. Their routes (/TaskSign/*, /TaskAudit/*) are not served yet; until
// they are, nothing is shown here and the task page works as without them.
//
// When they land: signoffSection(ctx, task) builds the section (task = the Task_R of the page) and
// returns it, and frozen(task) tells the other sections to offer no change.
export function signoffSection(ctx, task) {
  return null;
}

export function frozen(task) {
  return false;
}
