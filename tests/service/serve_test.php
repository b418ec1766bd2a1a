<?php
// Running the service: serve.sh from a foreign folder with its demo key, static files served beside the
// endpoint, and settings that must stop the service from answering (data folder inside the public folder,
// malformed numbers).

declare(strict_types=1);

require __DIR__ . '/support/harness.php';

run_cases('serve', [
    'serve.sh starts php -S from any folder with a demo key and a relative data folder' => function (): void {
        // The harness runs it from its own temporary folder; a relative data folder is taken from there.
        $service = ServiceInstance::start(['DUSKMERE_API_KEY' => null, 'DUSKMERE_DATA_DIR' => 'relative-data'],
            ['serve_script' => true]);
        try {
            check(str_contains($service->log(), 'demo key "duskmere-demo-key"'), 'start message names the demo key');
            // serve.sh must exec php, so the process started is php itself and Ctrl+C reaches it directly.
            $cmdline = str_replace("\0", ' ', (string) file_get_contents('/proc/' . $service->pid() . '/cmdline'));
            check(str_starts_with($cmdline, 'php ') && str_contains($cmdline, 'enable_post_data_reading=0'),
                "the started process is php with the streaming upload setting: $cmdline");
            $client = LauncherClient::for($service, 'duskmere-demo-key', 'demo-pc');
            check_reply($client->post('status', ['save_name' => 'demo']), 200, '', 'status signed with the demo key');
            check(is_file($service->root . '/relative-data/savegame.sqlite'), 'the database is in the relative data folder');
            check_reply(LauncherClient::for($service, 'other', 'x')->post('status', ['save_name' => 'demo']), 401, 'API key',
                'another key is refused');
        } finally {
            $service->stop();
        }
    },

    'static files beside savegame.php are served as they are' => function (): void {
        $public = sys_get_temp_dir() . '/duskmere-public-' . bin2hex(random_bytes(4));
        mkdir($public);
        symlink(realpath(SERVICE_DIR . '/public/savegame.php'), "$public/savegame.php");
        $package = random_bytes(300000);
        file_put_contents("$public/Duskmere_Server.zip", $package);
        file_put_contents("$public/install-manifest.json", '{"zip_sha256":"' . hash('sha256', $package) . '","zip_url":"x"}');
        $service = ServiceInstance::start(['DUSKMERE_API_KEY' => 'k'], ['docroot' => $public]);
        try {
            $reply = http_request($service->port, 'GET', '/Duskmere_Server.zip');
            check_reply($reply, 200, '', 'package');
            check_same((string) strlen($package), $reply->header('Content-Length'), 'package length');
            check($reply->body === $package, 'package bytes');
            $reply = http_request($service->port, 'GET', '/install-manifest.json');
            check_reply($reply, 200, '', 'install manifest');
            check_same(hash('sha256', $package), json_decode($reply->body, true)['zip_sha256'], 'install manifest content');
            check_reply(http_request($service->port, 'GET', '/missing.zip'), 404, '', 'a file that is not there');
            check_reply(LauncherClient::for($service, 'k', 'x')->post('status', ['save_name' => 'w']), 200, '', 'the API beside them');
        } finally {
            $service->stop();
            remove_tree($public);
        }
    },

    'a data folder inside the public folder is refused' => function (): void {
        foreach (['service/public' => SERVICE_DIR . '/public/data-' . bin2hex(random_bytes(4)), 'docroot' => null] as $name => $dataDir) {
            $public = sys_get_temp_dir() . '/duskmere-public-' . bin2hex(random_bytes(4));
            mkdir($public);
            symlink(realpath(SERVICE_DIR . '/public/savegame.php'), "$public/savegame.php");
            $dataDir ??= "$public/nested/data";
            $service = ServiceInstance::start(['DUSKMERE_API_KEY' => 'k'], ['docroot' => $public, 'data_dir' => $dataDir]);
            try {
                $reply = LauncherClient::for($service, 'k', 'x')->post('status', ['save_name' => 'w']);
                check_reply($reply, 500, 'must not be inside the public folder', "data folder inside $name");
                check(!file_exists($dataDir), "$name: the data folder was not created");
            } finally {
                $service->stop();
                remove_tree($public);
                remove_tree($dataDir);
            }
        }
    },

    'PHP\'s own form limits are named when an upload exceeds them' => function (): void {
        $limits = ['post_max_size' => '1M', 'upload_max_filesize' => '100K', 'max_file_uploads' => '3'];
        $service = ServiceInstance::start(['DUSKMERE_API_KEY' => 'k'], ['form' => 'php', 'ini' => $limits]);
        try {
            $client = LauncherClient::for($service, 'k', 'x');
            check_reply($client->acquire('limits'), 200, '', 'acquire');
            $cases = [
                'post_max_size' => ['big.sav' => random_bytes(2 * 1024 * 1024)],
                'upload_max_filesize' => ['medium.sav' => random_bytes(200 * 1024)],
                'max_file_uploads' => ['1' => 'a', '2' => 'b', '3' => 'c', '4' => 'd'],
            ];
            foreach ($cases as $setting => $files) {
                check_reply($client->upload('limits', make_manifest('limits', $files)), 413, $setting, "over $setting");
            }
            check_reply($client->upload('limits', make_manifest('limits', ['1' => 'a', '2' => 'b'])), 200, '',
                'an upload within the limits');
        } finally {
            $service->stop();
        }
    },

    'malformed numeric settings are reported' => function (): void {
        foreach (['DUSKMERE_KEEP_VERSIONS' => ['0', 'ten', '-3'], 'DUSKMERE_CLOCK_SKEW_SECONDS' => ['1.5', '0']] as $name => $values) {
            foreach ($values as $value) {
                $service = ServiceInstance::start(['DUSKMERE_API_KEY' => 'k', $name => $value]);
                try {
                    $reply = LauncherClient::for($service, 'k', 'x')->post('status', ['save_name' => 'w']);
                    check_reply($reply, 500, $name, "$name=$value");
                } finally {
                    $service->stop();
                }
            }
        }
    },
]);
