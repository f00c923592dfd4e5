import { defineConfig } from "vite";

// Relative asset links, so the dashboard works under any path the service
// serves it from. The output folder comes from the command line (--outDir).
export default defineConfig({
  base: "./",
  build: { target: "es2022", chunkSizeWarningLimit: 400 },
});
