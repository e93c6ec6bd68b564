// The "Debug Connectivity" dialog's place on the dashboard screen; the dialog
// itself (URL form, answer tabs, question panel) comes in its own change.
export default function DebugUtilityContainer(_props: { show: boolean; onCancel: () => void }) {
  return null;
}
