import { test } from "node:test";
import assert from "node:assert/strict";
import { inNextTask } from "../src/shell/boot";

test("inNextTask runs after its caller and after the tasks queued before it", async () => {
  const order: string[] = [];
  const earlier = new MessageChannel();
  earlier.port1.onmessage = () => {
    order.push("earlier task");
    earlier.port1.close();
  };
  earlier.port2.postMessage(null);
  const done = new Promise<void>((resolve) =>
    inNextTask(() => {
      order.push("next task");
      resolve();
    }),
  );
  order.push("caller");
  await done;
  assert.deepEqual(order, ["caller", "earlier task", "next task"]);
});
