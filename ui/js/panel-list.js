// The panels shown beside the canvas, each as a tab of the side column: { id, title, mount (container, native) }.
// Page files that add a panel list it here.
export const panels = [];
