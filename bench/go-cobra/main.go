// A minimal cobra program of the same shape as quorvel: a root command, a
// `version` command printing an indented JSON envelope, and `get <url>`
// doing one HTTP GET and printing the answer in an envelope. It is the Go
// reference point of bench/startup.sh.
package main

import (
	"encoding/json"
	"fmt"
	"io"
	"net/http"
	"os"
	"runtime"

	"github.com/spf13/cobra"
)

type versionInfo struct {
	Version   string `json:"version"`
	Commit    string `json:"commit"`
	BuildDate string `json:"build_date"`
	GoVersion string `json:"go_version"`
}

type response struct {
	Success bool        `json:"success"`
	Data    interface{} `json:"data,omitempty"`
	Error   *errorInfo  `json:"error,omitempty"`
}

type errorInfo struct {
	Code    string `json:"code"`
	Message string `json:"message"`
}

func printJSON(v interface{}) {
	enc := json.NewEncoder(os.Stdout)
	enc.SetIndent("", "  ")
	if err := enc.Encode(v); err != nil {
		os.Exit(1)
	}
}

func fail(msg string) {
	printJSON(response{Success: false, Error: &errorInfo{Code: "INTERNAL", Message: msg}})
	os.Exit(1)
}

func main() {
	root := &cobra.Command{
		Use:   "go-cobra-bench",
		Short: "Start-up reference for quorvel",
	}
	root.AddCommand(&cobra.Command{
		Use:   "version",
		Short: "Print version",
		Run: func(cmd *cobra.Command, args []string) {
			printJSON(response{Success: true, Data: versionInfo{
				Version: "v0.0.0-bench", Commit: "none", BuildDate: "1970-01-01T00:00:00Z", GoVersion: runtime.Version(),
			}})
		},
	})
	root.AddCommand(&cobra.Command{
		Use:   "get <url>",
		Short: "One HTTP GET, answer printed as JSON",
		Args:  cobra.ExactArgs(1),
		Run: func(cmd *cobra.Command, args []string) {
			resp, err := http.Get(args[0])
			if err != nil {
				fail(err.Error())
			}
			defer resp.Body.Close()
			body, err := io.ReadAll(resp.Body)
			if err != nil {
				fail(err.Error())
			}
			var data interface{}
			if err := json.Unmarshal(body, &data); err != nil {
				data = string(body)
			}
			if resp.StatusCode/100 != 2 {
				fail(fmt.Sprintf("request failed (%d)", resp.StatusCode))
			}
			printJSON(response{Success: true, Data: data})
		},
	})
	if err := root.Execute(); err != nil {
		os.Exit(1)
	}
}
